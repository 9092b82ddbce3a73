# The fuzz targets and what they link: one list for the libFuzzer programs
# and for the tests that replay their seeds in every build.
file(GLOB KELVO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
set(KELVO_FUZZ_LIBS kelvo_server kelvo_kept_results kelvo_readers kelvo_machine_link kelvo_settings_model
    kelvo_platform)
set(KELVO_FUZZ_SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
