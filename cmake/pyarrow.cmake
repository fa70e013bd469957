# Arrow and Parquet C++ come from the pinned pyarrow wheel: headers and
# shared libraries are found through pyarrow itself, so the C++ code and the
# Python process always use one copy of Arrow.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow as pa, sys; sys.stdout.write(pa.get_include() + ';' + pa.get_library_dirs()[0] + ';' + pa.cpp_build_info.so_version)"
  OUTPUT_VARIABLE _pyarrow_info
  RESULT_VARIABLE _pyarrow_rc)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is required to build velkor (run scripts/setup)")
endif()
list(GET _pyarrow_info 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_info 1 PYARROW_LIBRARY_DIR)
list(GET _pyarrow_info 2 PYARROW_SO_VERSION)
message(STATUS "pyarrow: ${PYARROW_LIBRARY_DIR} (so ${PYARROW_SO_VERSION})")

function(_velkor_pyarrow_lib target file)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${PYARROW_LIBRARY_DIR}/${file}.so.${PYARROW_SO_VERSION}"
    IMPORTED_NO_SONAME OFF
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}"
    # The manylinux wheel is built with the C++11 string ABI; say so
    # explicitly so a toolchain with another default cannot mismatch it.
    INTERFACE_COMPILE_DEFINITIONS "_GLIBCXX_USE_CXX11_ABI=1")
endfunction()
_velkor_pyarrow_lib(velkor_arrow libarrow)
_velkor_pyarrow_lib(velkor_arrow_compute libarrow_compute)
_velkor_pyarrow_lib(velkor_parquet libparquet)
set_property(TARGET velkor_parquet APPEND PROPERTY INTERFACE_LINK_LIBRARIES velkor_arrow)
set_property(TARGET velkor_arrow_compute APPEND PROPERTY INTERFACE_LINK_LIBRARIES velkor_arrow)

# Test binaries and benchmarks find the wheel's libraries through their
# RUNPATH; the installed module uses a path relative to itself.
set(CMAKE_BUILD_RPATH "${PYARROW_LIBRARY_DIR}")
