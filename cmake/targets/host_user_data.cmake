# Stand-in for the host's location of the user's data directory, shared by the queue's and
# Keepa's settings.
tessaro_add_library(host_user_data HOST SOURCES host/tessaro/shared/user_data.cpp LIBS tessaro_common)
