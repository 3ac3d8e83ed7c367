# The SSH layer's benchmark binary, driven by bench/ssh_bench.sh.
add_executable(ssh_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_bench.cpp)
target_link_libraries(ssh_bench PRIVATE varnok_sshx)
