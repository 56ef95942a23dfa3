#!/usr/bin/env bash
# A throw-away MariaDB server for the tests and benchmarks: a private data directory under
# the build tree, listening on a free loopback TCP port, with a server certificate signed by
# a CA made here, and three accounts (schema owner, storage account, account without
# rights) with fresh random passwords. It reads no option file, so a system MariaDB is left
# alone.
#
#   scripts/mariadb.sh start   start the server, or reuse the one already running
#   scripts/mariadb.sh env     print the export lines the tests read
#   scripts/mariadb.sh stop    stop the server and remove its data directory
#
# TESSARO_MARIADB_DIR overrides the directory (default: build/mariadb in the repository).
set -euo pipefail

root_dir="$(cd "$(dirname "$0")/.." && pwd)"
base="${TESSARO_MARIADB_DIR:-$root_dir/build/mariadb}"
data="$base/data"
tls="$base/tls"
env_file="$base/env"
pid_file="$base/mariadbd.pid"
# Unix socket paths are limited to about 100 bytes; keep it short whatever the tree's path.
socket="${TMPDIR:-/tmp}/tessaro-mariadb-$(id -u)-$(printf '%s' "$base" | cksum | cut -d' ' -f1).sock"

user_flag=()
if [[ $(id -u) -eq 0 ]]; then user_flag=(--user=root); fi

admin() { mariadb-admin --no-defaults --user=root --socket="$socket" "$@"; }
sql() { mariadb --no-defaults --user=root --socket="$socket" --batch --skip-column-names -e "$1"; }

running() {
  [[ -f "$pid_file" ]] && kill -0 "$(cat "$pid_file")" 2>/dev/null && admin --silent ping >/dev/null 2>&1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_tls() {
  mkdir -p "$tls"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -days 7 -subj /CN=tessaro-test-ca -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" 2>/dev/null
  openssl req -x509 "${ec[@]}" -days 7 -subj /CN=tessaro-other-ca -keyout "$tls/other-ca-key.pem" \
    -out "$tls/other-ca.pem" 2>/dev/null
  openssl req "${ec[@]}" -subj /CN=localhost -keyout "$tls/server-key.pem" -out "$tls/server.csr" 2>/dev/null
  printf '%s\n' 'subjectAltName=DNS:localhost' 'basicConstraints=CA:FALSE' \
    'keyUsage=digitalSignature,keyEncipherment' 'extendedKeyUsage=serverAuth' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca-key.pem" -CAcreateserial -days 7 \
    -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
  chmod 600 "$tls"/*-key.pem
}

password() { openssl rand -hex 16; }

start() {
  if running; then
    return 0
  fi
  stop_server
  remove_files
  mkdir -p "$data"
  chmod 700 "$base"
  make_tls
  mariadb-install-db --no-defaults "${user_flag[@]}" --datadir="$data" --auth-root-authentication-method=normal \
    --skip-test-db --skip-name-resolve >"$base/install.log" 2>&1 || {
    cat "$base/install.log" >&2
    exit 1
  }
  local port
  port=$(free_port)
  mariadbd --no-defaults "${user_flag[@]}" --datadir="$data" --socket="$socket" --pid-file="$pid_file" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin --log-error="$base/error.log" \
    --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 --max-connections=200 --local-infile=1 \
    --ssl-ca="$tls/ca.pem" --ssl-cert="$tls/server.pem" --ssl-key="$tls/server-key.pem" \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 200); do
    if admin --silent ping >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
  if ! admin --silent ping >/dev/null 2>&1; then
    echo "mariadb.sh: the server did not start; see $base/error.log" >&2
    tail -n 20 "$base/error.log" >&2 || true
    exit 1
  fi
  local migrator storage nopriv
  migrator=$(password)
  storage=$(password)
  nopriv=$(password)
  sql "CREATE USER 'tessaro_migrator'@'%' IDENTIFIED BY '$migrator';
       GRANT ALL PRIVILEGES ON \`tessaro\\_%\`.* TO 'tessaro_migrator'@'%' WITH GRANT OPTION;
       CREATE USER 'tessaro_storage'@'%' IDENTIFIED BY '$storage';
       GRANT SELECT, INSERT, UPDATE, DELETE ON \`tessaro\\_%\`.* TO 'tessaro_storage'@'%';
       CREATE USER 'tessaro_nopriv'@'%' IDENTIFIED BY '$nopriv';
       FLUSH PRIVILEGES;"
  umask 077
  cat >"$env_file" <<ENV
export TESSARO_TEST_MYSQL_HOST=127.0.0.1
export TESSARO_TEST_MYSQL_PORT=$port
export TESSARO_TEST_MYSQL_TLS_HOST=localhost
export TESSARO_TEST_MYSQL_CA=$tls/ca.pem
export TESSARO_TEST_MYSQL_OTHER_CA=$tls/other-ca.pem
export TESSARO_TEST_MYSQL_MIGRATOR_USER=tessaro_migrator
export TESSARO_TEST_MYSQL_MIGRATOR_PASSWORD=$migrator
export TESSARO_TEST_MYSQL_STORAGE_USER=tessaro_storage
export TESSARO_TEST_MYSQL_STORAGE_PASSWORD=$storage
export TESSARO_TEST_MYSQL_NOPRIV_USER=tessaro_nopriv
export TESSARO_TEST_MYSQL_NOPRIV_PASSWORD=$nopriv
ENV
}

# Removes what start made, and nothing else of the directory.
remove_files() {
  rm -rf "$data" "$tls"
  rm -f "$env_file" "$pid_file" "$base/install.log" "$base/error.log"
  rmdir "$base" 2>/dev/null || true
}

stop_server() {
  if [[ -f "$pid_file" ]]; then
    local pid
    pid=$(cat "$pid_file")
    if kill -0 "$pid" 2>/dev/null; then
      admin shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
    fi
  fi
  rm -f "$socket"
}

case "${1:-}" in
  start) start ;;
  env)
    if ! running; then
      echo "mariadb.sh: no test server is running (scripts/mariadb.sh start)" >&2
      exit 1
    fi
    cat "$env_file"
    ;;
  stop)
    stop_server
    remove_files
    ;;
  *)
    echo "usage: scripts/mariadb.sh start|env|stop" >&2
    exit 2
    ;;
esac
