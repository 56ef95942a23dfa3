/*
 * Returns Keepa settings whose output directory lies under the user's data home.
 */
#include "tessaro/keepa/config.h"

#include "tessaro/shared/user_data.h"

namespace tessaro::host {

KeepaSettings load_settings() {
  return KeepaSettings{.output_dir = user_data_home() / "tessaro" / "keepa" / "output"};
}

}  // namespace tessaro::host
