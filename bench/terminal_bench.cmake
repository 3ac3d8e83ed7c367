# The browser terminals' benchmark binary, driven by bench/terminal_echo.sh.
add_executable(terminal_bench ${CMAKE_CURRENT_LIST_DIR}/terminal_bench.cpp)
target_link_libraries(terminal_bench PRIVATE fmt::fmt Threads::Threads)
