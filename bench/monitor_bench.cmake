# The monitoring benchmark's helper, driven by bench/monitor_snapshot.sh.
add_executable(monitor_bench ${CMAKE_CURRENT_LIST_DIR}/monitor_bench.cpp)
target_link_libraries(monitor_bench PRIVATE varnok_monitor fmt::fmt)
