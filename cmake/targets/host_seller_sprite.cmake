# Stand-ins for the host's SellerSprite services: the queue database location and the job
# request record.
tessaro_add_library(host_seller_sprite HOST
  SOURCES
    host/tessaro/seller_sprite/config.cpp
    host/tessaro/seller_sprite/domain/models.cpp
  LIBS tessaro_common host_user_data
)
