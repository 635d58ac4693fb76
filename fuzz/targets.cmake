# The fuzz targets, one source file each, and how they are built: with libFuzzer in a fuzzing
# build (VURN_FUZZ_MODE "fuzz", see fuzz/CMakeLists.txt), or in the test build as a plain program
# that replays the target's committed corpus, registered as a test of the target's component
# (VURN_FUZZ_MODE "replay", see tests/fuzz/CMakeLists.txt).

set(VURN_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(vurn_fuzz_support STATIC ${VURN_FUZZ_DIR}/fuzz_support.cpp)
target_include_directories(vurn_fuzz_support PUBLIC ${VURN_FUZZ_DIR})
target_link_libraries(vurn_fuzz_support PRIVATE vurn_warnings)
set_target_properties(vurn_fuzz_support PROPERTIES AUTOMOC OFF)

add_library(vurn_fuzz_qt STATIC ${VURN_FUZZ_DIR}/fuzz_qt.cpp)
target_link_libraries(vurn_fuzz_qt PUBLIC vurn_fuzz_support vurn_app PRIVATE vurn_warnings)

# vurn_fuzz_target(NAME LABEL LIBRARIES...): fuzz/NAME.cpp against the component's libraries.
function(vurn_fuzz_target name label)
    set(exe fuzz_${name})
    add_executable(${exe} ${VURN_FUZZ_DIR}/${name}.cpp)
    if(label STREQUAL "server")
        target_link_libraries(${exe} PRIVATE vurn_fuzz_support)
        set_target_properties(${exe} PROPERTIES AUTOMOC OFF)
    else()
        target_link_libraries(${exe} PRIVATE vurn_fuzz_qt)
    endif()
    target_link_libraries(${exe} PRIVATE ${ARGN} vurn_warnings)
    if(VURN_FUZZ_MODE STREQUAL "fuzz")
        target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    else()
        target_sources(${exe} PRIVATE ${VURN_FUZZ_DIR}/replay_main.cpp)
        add_test(NAME fuzz_replay_${name} COMMAND ${exe} ${VURN_FUZZ_DIR}/corpus/${name})
        set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS ${label} TIMEOUT 300)
    endif()
endfunction()

vurn_fuzz_target(tile link vurn_link)
vurn_fuzz_target(frame ui vurn_ui)
vurn_fuzz_target(sdp link vurn_link)
vurn_fuzz_target(dcep link vurn_link)
vurn_fuzz_target(ctl host vurn_host vurn_link)
vurn_fuzz_target(file transfer vurn_transfer)
vurn_fuzz_target(push service vurn_service)
vurn_fuzz_target(api service vurn_service)
vurn_fuzz_target(server_http server vurn_rendezvous)
vurn_fuzz_target(server_json server vurn_rendezvous)
vurn_fuzz_target(server_push server vurn_rendezvous)
vurn_fuzz_target(release release vurn_release)
