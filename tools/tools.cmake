# Tests of the plotting tool, run by CTest with a Python that can import
# numpy and matplotlib (drawn with the Agg backend, no display needed).
# The first python3 on PATH need not be the one Debian's python3-numpy and
# python3-matplotlib install into, so every candidate is tried in turn;
# HOLVEC_PYTHON names one explicitly. Without a suitable interpreter the
# tests still run and report themselves skipped (exit status 77).

set(HOLVEC_PLOT_SKIP 77)

if(NOT HOLVEC_PYTHON)
  set(_holvec_py_found "")
  set(_n 0)
  foreach(_cand python3 /usr/bin/python3 python)
    math(EXPR _n "${_n} + 1")
    if(IS_ABSOLUTE "${_cand}")
      set(_exe "")
      if(EXISTS "${_cand}")
        set(_exe "${_cand}")
      endif()
    else()
      find_program(_holvec_py_${_n} NAMES ${_cand})
      set(_exe "${_holvec_py_${_n}}")
      unset(_holvec_py_${_n} CACHE)
    endif()
    if(_exe AND NOT _holvec_py_found)
      execute_process(COMMAND ${_exe} -c "import numpy, matplotlib"
        RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(_rc EQUAL 0)
        set(_holvec_py_found "${_exe}")
      endif()
    endif()
  endforeach()
  if(_holvec_py_found)
    set(HOLVEC_PYTHON "${_holvec_py_found}" CACHE FILEPATH
        "Python interpreter with numpy and matplotlib for the plotting tool")
  endif()
endif()

set(_holvec_plot_test ${CMAKE_CURRENT_LIST_DIR}/test_holvec_plot.py)
set(_holvec_plot_missing "no Python with numpy and matplotlib (Debian: apt-get install python3-numpy python3-matplotlib)")
if(HOLVEC_PYTHON)
  message(STATUS "Plotting tool tests: ${HOLVEC_PYTHON}")
else()
  message(STATUS "Plotting tool tests: skipped, ${_holvec_plot_missing}")
endif()

# One CTest entry per test class, so that a failure names its area and the
# classes run in parallel under ctest -j. The script itself also exits with
# the skip status when its interpreter has lost numpy or matplotlib. A new
# test class in test_holvec_plot.py joins this list.
foreach(_case PdfReaderTest LogAndDataReaderTest HpdLevelsTest FigureTest RefMargTest CommandTest
              PipelineTest PhasePipelineTest)
  if(HOLVEC_PYTHON)
    add_test(NAME HolvecPlot.${_case} COMMAND ${HOLVEC_PYTHON} ${_holvec_plot_test} ${_case})
  else()
    add_test(NAME HolvecPlot.${_case} COMMAND sh -c
             "echo 'SKIP: ${_holvec_plot_missing}'; exit ${HOLVEC_PLOT_SKIP}")
  endif()
  set_tests_properties(HolvecPlot.${_case} PROPERTIES
    SKIP_RETURN_CODE ${HOLVEC_PLOT_SKIP}
    TIMEOUT 600
    ENVIRONMENT "MPLBACKEND=Agg;OMP_NUM_THREADS=1;HOLVEC_BIN=$<TARGET_FILE:holvec>;HOLVEC_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endforeach()

# Tests of the standard-library tools, one CTest entry per test class: any
# Python 3 runs them, and their end-to-end classes run the built program
# (HOLVEC_BIN). The catalogue tool: projection, pick reader, whole runs.
# The model tool: grids against hand-written ones, refusals, the program
# reading what it writes.
find_program(HOLVEC_PYTHON3 NAMES python3 python)
# The QuakeML 1.2 schema the catalogue's QuakeML is validated against with
# xmllint (Debian: libxml2-utils); without either the test says so and skips.
set(HOLVEC_QUAKEML_XSD "/work/shared/schemas/QuakeML-1.2.xsd" CACHE FILEPATH
    "QuakeML 1.2 schema (root file, the BED schema beside it) for the catalogue tool's tests")
function(holvec_tool_tests prefix script)
  foreach(_case ${ARGN})
    if(HOLVEC_PYTHON3)
      add_test(NAME ${prefix}.${_case} COMMAND ${HOLVEC_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} ${_case})
    else()
      add_test(NAME ${prefix}.${_case} COMMAND sh -c "echo 'SKIP: no python3'; exit ${HOLVEC_PLOT_SKIP}")
    endif()
    set_tests_properties(${prefix}.${_case} PROPERTIES
      SKIP_RETURN_CODE ${HOLVEC_PLOT_SKIP}
      TIMEOUT 600
      ENVIRONMENT "OMP_NUM_THREADS=1;HOLVEC_BIN=$<TARGET_FILE:holvec>;HOLVEC_BUILD_DIR=${CMAKE_BINARY_DIR};HOLVEC_QUAKEML_XSD=${HOLVEC_QUAKEML_XSD}")
  endforeach()
endfunction()
holvec_tool_tests(HolvecCatalog test_holvec_catalog.py
                  ProjectionTest PickReaderTest CatalogueRunTest PhaseCatalogueTest FailureAndSlurmTest
                  PickVariantTest StationReaderTest InputCheckTest SuspectAndQuakeMLTest MalformedEventTest
                  TimeoutAndScriptTest ManyEventTest InstallTest)
holvec_tool_tests(HolvecModel test_holvec_model.py GridTest RefusalTest ProgramReadsGridTest)
