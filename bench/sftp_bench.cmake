# The upload's SFTP stage on its own, driven by bench/sftp_transfer.sh.
add_executable(sftp_bench ${CMAKE_CURRENT_LIST_DIR}/sftp_bench.cpp)
target_link_libraries(sftp_bench PRIVATE varnok_sftp fmt::fmt)
