# The shell's files, named once for both platforms' build files (CMakeLists.txt here for Linux,
# windows.cmake for Windows): the rules that need no window system or web engine running, and the
# pieces each platform gives, by the platform set at the top (brisvane_platform_files).
set(shell_rule_sources
    app_builder.cpp app_context.cpp asset_table.cpp bridge_endpoint.cpp command_router.cpp crash_reloads.cpp
    permissions.cpp)
brisvane_platform_files(shell_rule_sources asset_decompress)
set(shell_platform_sources bridge_scripts.cpp)
brisvane_platform_files(shell_platform_sources app_data_dir bridge_relay shell)
