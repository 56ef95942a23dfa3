"""Baseline of bench_rowvault: MySQLdb's executemany of the same record rows, in batches.

Reads the rows (JSON lines of five values) from the file given as the only argument and the
server from TESSARO_BENCH_MYSQL_* variables; prints the seconds the inserts and the commit took.
"""
import json
import os
import sys
import time

import MySQLdb


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        rows = [tuple(json.loads(line)) for line in source]
    batch_size = int(os.environ.get("TESSARO_BENCH_BATCH_SIZE", "500"))
    connection = MySQLdb.connect(
        host=os.environ["TESSARO_BENCH_MYSQL_HOST"],
        port=int(os.environ["TESSARO_BENCH_MYSQL_PORT"]),
        user=os.environ["TESSARO_BENCH_MYSQL_USER"],
        password=os.environ["TESSARO_BENCH_MYSQL_PASSWORD"],
        database=os.environ["TESSARO_BENCH_MYSQL_DATABASE"],
        charset="utf8mb4",
    )
    cursor = connection.cursor()
    statement = (
        "INSERT INTO collection_records (dataset_id, source_row_number, business_key, record_hash, payload) "
        "VALUES (%s, %s, %s, %s, %s)"
    )
    started = time.perf_counter()
    for start in range(0, len(rows), batch_size):
        cursor.executemany(statement, rows[start : start + batch_size])
    connection.commit()
    print(time.perf_counter() - started)
    connection.close()


if __name__ == "__main__":
    main()
