# The generator of the bundled example event: a small seeded program linking
# nothing but the standard library. A test checks that it still writes the
# committed example files byte for byte.
add_executable(make_example ${CMAKE_CURRENT_LIST_DIR}/make_example.cpp)
target_compile_options(make_example PRIVATE ${HOLVEC_FLAGS})

if(HOLVEC_TESTS)
  add_test(NAME example_generator_reproduces_files
    COMMAND ${CMAKE_COMMAND} -DGEN=$<TARGET_FILE:make_example>
            -DSRC=${CMAKE_CURRENT_LIST_DIR} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/example_regen
            -P ${CMAKE_CURRENT_LIST_DIR}/check_example.cmake)
endif()
