# vtor_add_generated_test: turns a fixture schema and generator options into a
# compiled, sanitised C test registered with CTest.
#
#   vtor_add_generated_test(cache_append
#     SCHEMA fixtures/two_tables.vtor        # relative to the calling directory
#     OPTIONS --block-count 256 --block-size 4096
#     GENERATED_SOURCES vtor_records.c       # generated .c files to compile (ALL: the six)
#     SOURCES cache_append_test.c            # may #include "vtor_block.c" instead
#     MATRIX_LOCK none mtx pthread spin      # one test per value: --lock <value>
#     MATRIX_PAGE 0 512                      # one test per value: --program-page-size <value>
#     LABELS powercut                        # "generated" is always added
#     DEFINITIONS SOME_MACRO=1
#     PRELUDE stand_ins.h                    # force-included first in every C file
#     ARGS case_filter                       # arguments of the test program
#     ALSO_WITH clang cortex_m4 tsan         # the same sources with other compilers
#     COMPILE_ONLY                           # compile the sources, link and run nothing
#     OPTIMIZED vtor_records.c               # generated files compiled at -O1 in a Debug build
#     TIMEOUT 300)
#
#   vtor_add_generated_test(records_geometry-n2pow40
#     GENERATOR vtor_fragment_gen            # a test-only generator instead of vantorel
#     OPTIONS records --block-count 1099511627776 ...   # its arguments (then -o <dir>)
#     OUTPUTS vtor_internal.h vtor_records.c # every file it writes
#     GENERATED_SOURCES vtor_records.c       # those of them to compile
#     SOURCES records_test.c)
#
#   vtor_add_generated_test(sb_bound_too_big
#     GENERATOR vtor_fragment_gen OPTIONS sb-bound OUTPUTS wal.h sb_bound.c
#     GENERATED_SOURCES sb_bound.c           # (SOURCES may be left out here)
#     COMPILE_FAILS_WITH "vtor_static_assert_sb_disk_fits_record_")
#
#   vtor_add_generated_run(config_asserts_abort
#     PROGRAM config_check                   # a generated test that runs
#     ARGS assert                            # its arguments for this run
#     FAILS_WITH "VTOR_ASSERT: .value == 7. at") # must fail, printing this
#
# At build time the built vantorel runs on a copy of the schema in the build
# directory (so the lock file it writes stays out of the source tree), once
# for all tests with the same schema, options and files, and each test gets
# the ten files in <build>/<test>.gen/out (which is on the include path) and
# the schema with its lock file in <build>/<test>.gen/schema. Each generated
# file a test lists is compiled once for all tests that generate the same text
# with the same VTOR_* and system definitions and prelude, and linked into
# each. The test is compiled as C11 with -Wall -Wextra -Werror, linked with the
# simulated flash device and the test runner (flashsim.h, flashsim_vtor.h,
# flashsim_sweep.h, testkit.h), and picks up AddressSanitizer and
# UndefinedBehaviorSanitizer from VANTOREL_SANITIZE. A test source that
# includes a generated .c file (to reach its static functions) must not list
# that file in GENERATED_SOURCES; after the include it may define the static
# functions whose emitters have not landed yet.
#
# PRELUDE names a header included ahead of every compiled file (generated
# ones too). It can supply, after including vtor_config.h and under #ifndef,
# macros whose emitters have not landed yet.
#
# ALSO_WITH names further compilers for the same generated code and sources,
# each a CTest test of its own, <test>-<compiler>, compiled with -std=c11
# -Wall -Wextra -Werror: "clang" builds the test with clang -O2 (no
# sanitizers) and runs it like the main one (in a build whose C compiler is
# clang itself, it is gcc -O2 instead, and the test is <test>-gcc: so gcc and
# clang each build and run the test, whichever compiler the build uses); "tsan" builds it with clang -O1
# and ThreadSanitizer (which cannot share a build with AddressSanitizer) and
# fails on any data race it reports; "cortex_m4" compiles the sources with
# arm-none-eabi-gcc for a Cortex-M4 without linking (give it sources that
# need no host library). A compiler that is not installed adds no test.
# A test given "clang" carries the label "two_compilers". With
# VANTOREL_OTHER_HOST_COMPILER_TESTS=OFF the build registers no
# <test>-clang / <test>-gcc test: scripts/test.sh builds the tree with both
# host compilers anyway (clang sanitized, gcc -O2) and runs the
# "two_compilers" tests in each, so compiling them a third time at test time
# would add nothing.
#
# COMPILE_ONLY compiles the sources into object files at build time and runs
# nothing (a compile error fails the build); with ALSO_WITH clang the clang
# test compiles without linking too. The test still needs a SOURCES file, for
# example one that includes the generated .c files it checks.
#
# GENERATOR names a test-only generator program (a target of this build) that
# writes what the vantorel command line does not: one emitter's text alone,
# stand-in headers, or a configuration the command line refuses. It runs as
# "<generator> <OPTIONS> -o <dir>" and must write exactly the files named in
# OUTPUTS (SCHEMA is not used; GENERATED_SOURCES name files of OUTPUTS). The
# test-only generator of this tree is vtor_fragment_gen
# (fragments/fragment_gen.cpp, which lists what it writes).
#
# COMPILE_FAILS_WITH registers a source that must NOT compile: nothing is
# compiled at build time (only the generation runs); the CTest test compiles
# the sources with the C compiler of the build (-std=c11 -Wall -Wextra
# -Werror -c) and passes only when the compile fails with a diagnostic that
# matches the regular expression. ALSO_WITH compilers must refuse it the same
# way.
#
# OPTIMIZED names generated files of GENERATED_SOURCES that a Debug build
# compiles at -O1 for this test (the sanitizers stay on; other build types
# keep their own level). For a test that spends much of its time in one
# file's hot loop (the checksum of every record read): its other files, and
# every other test's, stay unoptimised.
#
# vtor_add_generated_run registers one more run of a generated test that is
# already built, with other ARGS. With FAILS_WITH the run must fail (a
# non-zero exit or a signal, such as an assertion's abort) and its output
# must match the regular expression; without it the run must succeed.
#
# Each matrix entry becomes its own target and CTest test, named
# <name>-lock_<lock>-page_<page> (only the dimensions given). The macros
# VTOR_TEST_NAME and VTOR_TEST_GENERATED_DIR are defined for the test, and
# VTOR_TEST_LOCK (a string) and VTOR_TEST_PAGE_SIZE for the matrix dimensions
# given.

set(VTOR_GENERATED_FILES
  vtor_config.h vtor_internal_types.h vtor.h vtor_internal.h
  vtor_records.c vtor_block.c vtor_runtime.c vtor_tables.c vtor_indexes.c vtor_queries.c)
set(VTOR_GENERATED_C_FILES
  vtor_records.c vtor_block.c vtor_runtime.c vtor_tables.c vtor_indexes.c vtor_queries.c)

# What both registering functions check after parsing their arguments (with
# prefix ARG): nothing unknown; and the time limit, 300 s unless given
# (scaled with the others when the calling folder is done).
macro(_vtor_check_arguments function name)
  vantorel_scale_test_timeouts()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${function}(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
endmacro()

# The CTest labels of a generated test: "generated" and the given ones, once each.
function(_vtor_test_labels var)
  set(labels generated ${ARGN})
  list(REMOVE_DUPLICATES labels)
  set(${var} ${labels} PARENT_SCOPE)
endfunction()

# The files a compiler run of a generated test takes: the test's sources,
# made absolute against the calling directory, then the generated sources.
function(_vtor_test_files var sources compiled)
  set(files)
  foreach(f IN LISTS sources)
    get_filename_component(f_abs "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${f_abs})
  endforeach()
  list(APPEND files ${compiled})
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# Appends each element of the list named list_var, after prefix, to the script
# text in script_var as one bracket-quoted argument of a command, so that it
# reaches the command exactly as written.
function(_vtor_script_args script_var prefix list_var)
  set(text "${${script_var}}")
  foreach(arg IN LISTS ${list_var})
    string(APPEND text " [==[${prefix}${arg}]==]")
  endforeach()
  set(${script_var} "${text}" PARENT_SCOPE)
endfunction()

# Appends to the script text in script_var the checks of a command that must
# fail: it failed (result_var is not 0), else succeeded_message; and its
# output (out) matches expect, else unmatched_message (which may name
# \${expect} and the result).
function(_vtor_script_expect_failure script_var result_var expect succeeded_message unmatched_message)
  set(text "${${script_var}}")
  string(APPEND text
         "set(expect [==[${expect}]==])\n"
         "message(\"\${out}\")\n"
         "if(${result_var} EQUAL 0)\n  message(FATAL_ERROR \"${succeeded_message}\")\nendif()\n"
         "if(NOT out MATCHES \"\${expect}\")\n"
         "  message(FATAL_ERROR \"${unmatched_message}\")\nendif()\n")
  set(${script_var} "${text}" PARENT_SCOPE)
endfunction()

function(vtor_add_generated_test name)
  cmake_parse_arguments(ARG "COMPILE_ONLY" "SCHEMA;TIMEOUT;PRELUDE;GENERATOR;COMPILE_FAILS_WITH"
    "OPTIONS;SOURCES;GENERATED_SOURCES;MATRIX_LOCK;MATRIX_PAGE;LABELS;DEFINITIONS;ARGS;ALSO_WITH;OUTPUTS;OPTIMIZED"
    ${ARGN})
  if(ARG_GENERATOR)
    if(NOT ARG_OUTPUTS)
      message(FATAL_ERROR "vtor_add_generated_test(${name}): GENERATOR needs OUTPUTS")
    endif()
    if(ARG_MATRIX_LOCK OR ARG_MATRIX_PAGE)
      message(FATAL_ERROR "vtor_add_generated_test(${name}): GENERATOR takes no MATRIX_LOCK or MATRIX_PAGE")
    endif()
  elseif(NOT ARG_SCHEMA)
    message(FATAL_ERROR "vtor_add_generated_test(${name}): SCHEMA is required")
  elseif(ARG_OUTPUTS)
    message(FATAL_ERROR "vtor_add_generated_test(${name}): OUTPUTS is for GENERATOR")
  endif()
  if(ARG_COMPILE_FAILS_WITH)
    set(ARG_COMPILE_ONLY TRUE)
  endif()
  if(NOT ARG_SOURCES AND NOT (ARG_GENERATOR AND ARG_GENERATED_SOURCES))
    message(FATAL_ERROR "vtor_add_generated_test(${name}): SOURCES is required")
  endif()
  _vtor_check_arguments(vtor_add_generated_test ${name})
  foreach(cc IN LISTS ARG_ALSO_WITH)
    if(NOT cc MATCHES "^(clang|cortex_m4|tsan)$")
      message(FATAL_ERROR "vtor_add_generated_test(${name}): ALSO_WITH takes clang, cortex_m4 or tsan, not ${cc}")
    endif()
  endforeach()

  # A missing dimension is one entry that adds no option.
  set(locks ${ARG_MATRIX_LOCK})
  if(NOT locks)
    set(locks "-")
  endif()
  set(pages ${ARG_MATRIX_PAGE})
  if(NOT pages)
    set(pages "-")
  endif()

  foreach(lock IN LISTS locks)
    foreach(page IN LISTS pages)
      set(test_name ${name})
      set(matrix_options)
      set(matrix_definitions)
      if(NOT lock STREQUAL "-")
        string(APPEND test_name "-lock_${lock}")
        list(APPEND matrix_options --lock ${lock})
        list(APPEND matrix_definitions VTOR_TEST_LOCK="${lock}")
      endif()
      if(NOT page STREQUAL "-")
        string(APPEND test_name "-page_${page}")
        list(APPEND matrix_options --program-page-size ${page})
        list(APPEND matrix_definitions VTOR_TEST_PAGE_SIZE=${page})
      endif()
      _vtor_add_one_generated_test(${test_name}
        "${ARG_SCHEMA}" "${ARG_OPTIONS};${matrix_options}" "${ARG_SOURCES}" "${ARG_GENERATED_SOURCES}"
        "${ARG_LABELS}" "${ARG_DEFINITIONS};${matrix_definitions}" "${ARG_ARGS}" "${ARG_PRELUDE}" ${ARG_TIMEOUT}
        "${ARG_COMPILE_ONLY}" "${ARG_ALSO_WITH}" "${ARG_GENERATOR}" "${ARG_OUTPUTS}" "${ARG_COMPILE_FAILS_WITH}"
        "${ARG_OPTIMIZED}")
    endforeach()
  endforeach()
endfunction()

function(_vtor_add_one_generated_test test_name schema options sources generated_sources labels definitions
         test_args prelude timeout compile_only also_with generator generator_outputs compile_fails_with
         optimized)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${test_name}.gen)
  set(out_dir ${gen_dir}/out)
  set(generated_files ${VTOR_GENERATED_FILES})
  set(generated_c_files ${VTOR_GENERATED_C_FILES})
  if(generator)
    set(generated_files ${generator_outputs})
    set(generated_c_files ${generator_outputs})
  endif()

  set(outputs)
  foreach(f IN LISTS generated_files)
    list(APPEND outputs ${out_dir}/${f})
  endforeach()

  # Tests whose generation is the same (schema or test-only generator,
  # options, files written) share one run of the generator
  # (_vtor_shared_generation); each copies the result into its own folder.
  # The copies keep the shared files' times, which change only where the text
  # did, so a new generator whose output for this test is the same recompiles
  # nothing (the stamp marks the copy as done). cp and touch, not cmake -E:
  # a cmake process per step cost a tenth of a CPU second, for every test.
  if(generator)
    set(generation "${generator}")
  else()
    get_filename_component(schema_abs "${schema}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(generation "${schema_abs}")
  endif()
  _vtor_shared_generation(shared shared_target "${generator}" "${generation}" "${options}" "${generated_files}")
  set(shared_files)
  foreach(f IN LISTS generated_files)
    list(APPEND shared_files ${shared}/out/${f})
  endforeach()
  set(copy_schema)
  if(NOT generator)
    # With the lock file the generator wrote beside it.
    set(copy_schema COMMAND cp -pR ${shared}/schema ${gen_dir})
  endif()
  add_custom_command(
    OUTPUT ${gen_dir}/generated.stamp ${outputs}
    COMMAND mkdir -p ${out_dir}
    COMMAND cp -p ${shared_files} ${out_dir}
    ${copy_schema}
    COMMAND touch ${gen_dir}/generated.stamp
    DEPENDS ${shared}/generated.stamp ${shared_target}
    COMMENT "Copying the generated files of ${test_name}"
    VERBATIM)

  if(generated_sources STREQUAL "ALL")
    set(generated_sources ${generated_c_files})
  endif()
  foreach(f IN LISTS optimized)
    if(NOT f IN_LIST generated_sources)
      message(FATAL_ERROR "vtor_add_generated_test(${test_name}): OPTIMIZED ${f} is not in GENERATED_SOURCES")
    endif()
  endforeach()
  set(compiled)
  foreach(f IN LISTS generated_sources)
    if(NOT f IN_LIST generated_c_files)
      message(FATAL_ERROR "vtor_add_generated_test(${test_name}): ${f} is not a generated source")
    endif()
    list(APPEND compiled ${out_dir}/${f})
  endforeach()

  _vtor_test_labels(all_labels ${labels})
  # The test itself (not its other compilers' tests) carries "two_compilers".
  set(own_labels ${all_labels})
  if("clang" IN_LIST also_with)
    list(APPEND own_labels two_compilers)
    if(NOT VANTOREL_OTHER_HOST_COMPILER_TESTS)
      list(REMOVE_ITEM also_with clang)
    endif()
  endif()
  set(prelude_abs)
  if(prelude)
    get_filename_component(prelude_abs "${prelude}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()

  if(compile_fails_with)
    # Only the generation runs at build time; the failing compile is the test.
    add_custom_target(${test_name} ALL DEPENDS ${gen_dir}/generated.stamp ${outputs})
    _vtor_add_compile_check(${test_name})
    set(includes ${out_dir} ${CMAKE_CURRENT_SOURCE_DIR})
    set(defs VTOR_TEST_NAME="${test_name}" VTOR_TEST_GENERATED_DIR="${out_dir}" ${definitions})
    _vtor_add_compile_fails_test(${test_name} host "${gen_dir}" "${sources}" "${compiled}" "${prelude_abs}"
      "${includes}" "${defs}" "${compile_fails_with}" "${own_labels}" ${timeout})
    foreach(cc IN LISTS also_with)
      _vtor_add_compile_fails_test(${test_name} ${cc} "${gen_dir}" "${sources}" "${compiled}" "${prelude_abs}"
        "${includes}" "${defs}" "${compile_fails_with}" "${all_labels}" ${timeout})
    endforeach()
    return()
  endif()

  # The generated files the test lists are compiled once for every test that
  # generates the same text with the same definitions (_vtor_shared_object),
  # and those objects are linked in. The generated headers are sources too, so
  # they exist before anything that includes them is compiled.
  set(shared_objects)
  set(shared_libraries)
  foreach(f IN LISTS compiled)
    get_filename_component(f_name ${f} NAME)
    set(optimize FALSE)
    if(f_name IN_LIST optimized AND CMAKE_BUILD_TYPE STREQUAL "Debug")
      set(optimize TRUE)
    endif()
    _vtor_shared_object(library "${generation}|${options}|${generated_files}" ${f} "${definitions}"
      "${prelude_abs}" ${optimize})
    list(APPEND shared_libraries ${library})
    list(APPEND shared_objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  # The stamp brings the generation into the target; the generated .c files
  # are not listed, since a source's properties hold for its whole folder and
  # the shared object library of one of them compiles it.
  set(headers ${gen_dir}/generated.stamp)
  foreach(f IN LISTS outputs)
    if(NOT f MATCHES "\\.c$")
      list(APPEND headers ${f})
    endif()
  endforeach()
  if(compile_only)
    add_library(${test_name} OBJECT ${sources} ${headers})
    if(shared_libraries)
      add_dependencies(${test_name} ${shared_libraries})
    endif()
    _vtor_add_compile_check(${test_name})
  else()
    add_executable(${test_name} ${sources} ${shared_objects} ${headers})
    if("two_compilers" IN_LIST own_labels)
      _vtor_add_compile_check(${test_name})
    endif()
  endif()
  set_source_files_properties(${headers} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY TRUE)
  # LINKER_LANGUAGE: a test may list no source of its own, only shared objects.
  set_target_properties(${test_name} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
    LINKER_LANGUAGE C)
  target_compile_options(${test_name} PRIVATE ${VTOR_C_WARNINGS})
  # A test links only the parts of the runtime it reaches: the repair pass
  # calls the table and index functions, which a test of a lower layer does
  # not compile.
  target_compile_options(${test_name} PRIVATE -ffunction-sections -fdata-sections)
  if(NOT compile_only)
    target_link_options(${test_name} PRIVATE -Wl,--gc-sections)
  endif()
  target_include_directories(${test_name} PRIVATE ${out_dir} ${CMAKE_CURRENT_SOURCE_DIR})
  # Tests drive single layers through entry points no generated code calls.
  target_compile_definitions(${test_name} PRIVATE
    VTOR_TEST_NAME="${test_name}" VTOR_TEST_GENERATED_DIR="${out_dir}" VTOR_WITH_TEST_ENTRY_POINTS=1 ${definitions})
  if(compile_only)
    target_include_directories(${test_name} PRIVATE ${VTOR_RUNTIME_TEST_DIR}/flashsim ${VTOR_RUNTIME_TEST_DIR}/testkit)
  else()
    target_link_libraries(${test_name} PRIVATE flashsim Threads::Threads)
  endif()
  if(prelude_abs)
    target_compile_options(${test_name} PRIVATE "SHELL:-include ${prelude_abs}")
  endif()

  if(NOT compile_only)
    add_test(NAME ${test_name} COMMAND ${test_name} ${test_args} WORKING_DIRECTORY ${gen_dir})
    set_tests_properties(${test_name} PROPERTIES LABELS "${own_labels}" TIMEOUT ${timeout})
  endif()

  foreach(cc IN LISTS also_with)
    _vtor_add_other_compiler_test(${test_name} ${cc} "${gen_dir}" "${sources}" "${compiled}" "${prelude_abs}"
      "${test_args}" "${compile_only}" "${all_labels}" ${timeout})
  endforeach()
endfunction()

set(VTOR_SHARED_GENERATION_DIR ${CMAKE_CURRENT_BINARY_DIR}/shared_generation)

# One run of the generator for every test with this generation, in
# <build>/tests/runtime/shared_generation/<hash>: out/ holds the files, and
# schema/ a fresh copy of the schema with its lock file (a lock file left from
# an earlier schema text would refuse an edited fixture). The files are
# written to a scratch folder and copied to out/ only where they changed.
# (Plain rm, mkdir, cp and touch: a cmake -E process each costs more than
# the step.)
# Gives the folder (dir_var) and the target that runs it (target_var).
function(_vtor_shared_generation dir_var target_var generator generation options files)
  string(SHA1 hash "${generation}|${options}|${files}")
  string(SUBSTRING ${hash} 0 12 hash)
  set(dir ${VTOR_SHARED_GENERATION_DIR}/${hash})
  set(target vtor_generation-${hash})
  set(${dir_var} ${dir} PARENT_SCOPE)
  set(${target_var} ${target} PARENT_SCOPE)
  if(TARGET ${target})
    return()
  endif()
  set(fresh_files)
  set(outputs)
  foreach(f IN LISTS files)
    list(APPEND fresh_files ${dir}/fresh/${f})
    list(APPEND outputs ${dir}/out/${f})
  endforeach()
  if(generator)
    add_custom_command(
      OUTPUT ${dir}/generated.stamp ${outputs}
      COMMAND rm -rf ${dir}/fresh
      COMMAND mkdir -p ${dir}/fresh ${dir}/out
      COMMAND $<TARGET_FILE:${generator}> ${options} -o ${dir}/fresh
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${fresh_files} ${dir}/out
      COMMAND touch ${dir}/generated.stamp
      DEPENDS ${generator}
      COMMENT "Generating test fragments (${generator} ${options})"
      VERBATIM)
  else()
    get_filename_component(schema_file "${generation}" NAME)
    add_custom_command(
      OUTPUT ${dir}/generated.stamp ${outputs}
      COMMAND rm -rf ${dir}/schema ${dir}/fresh
      COMMAND mkdir -p ${dir}/schema ${dir}/fresh ${dir}/out
      COMMAND cp ${generation} ${dir}/schema/${schema_file}
      COMMAND $<TARGET_FILE:vantorel> ${dir}/schema/${schema_file} ${options} --yes --quiet -o ${dir}/fresh
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${fresh_files} ${dir}/out
      COMMAND touch ${dir}/generated.stamp
      DEPENDS vantorel ${generation}
      COMMENT "Generating the runtime of ${schema_file} ${options}"
      VERBATIM)
  endif()
  add_custom_target(${target} DEPENDS ${dir}/generated.stamp)
endfunction()

# The definitions given to a generated test that can change what a generated
# file compiles to: the generated code reads only macros named VTOR_*, and
# those that start with an underscore or are NDEBUG change what the system
# headers declare. The others only steer the test's own sources, so tests
# that differ in those alone share the generated objects.
function(_vtor_definitions_for_generated_code var definitions)
  set(kept)
  foreach(d IN LISTS definitions)
    if(d MATCHES "^(VTOR_|_|NDEBUG($|=))")
      list(APPEND kept "${d}")
    endif()
  endforeach()
  set(${var} "${kept}" PARENT_SCOPE)
endfunction()

# The object library that compiles one generated file (compiled, in the out
# directory of the test that first asks for it) for every test whose
# generation (schema or test-only generator, options and files written) is
# the same, and whose definitions and prelude give the same code: such tests
# generate the same text, so one compile serves them all. A prelude is read
# from the calling folder, so tests share it only within one folder. With
# optimize the file compiles at -O1 (a separate object from the -O0 one).
function(_vtor_shared_object var generation compiled definitions prelude optimize)
  _vtor_definitions_for_generated_code(definitions "${definitions}")
  get_filename_component(file ${compiled} NAME_WE)
  set(key "${generation}|${file}|${definitions}|${prelude}")
  if(optimize)
    string(APPEND key "|-O1")
  endif()
  if(prelude)
    string(APPEND key "|${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  string(SHA1 hash "${key}")
  string(SUBSTRING ${hash} 0 12 hash)
  set(library ${file}-${hash})
  set(${var} ${library} PARENT_SCOPE)
  if(TARGET ${library})
    return()
  endif()
  add_library(${library} OBJECT ${compiled})
  set_source_files_properties(${compiled} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY FALSE)
  set_target_properties(${library} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${library} PRIVATE ${VTOR_C_WARNINGS} -ffunction-sections -fdata-sections)
  get_filename_component(out_dir ${compiled} DIRECTORY)
  target_include_directories(${library} PRIVATE ${out_dir} ${CMAKE_CURRENT_SOURCE_DIR}
    ${VTOR_RUNTIME_TEST_DIR}/flashsim ${VTOR_RUNTIME_TEST_DIR}/testkit)
  target_compile_definitions(${library} PRIVATE VTOR_WITH_TEST_ENTRY_POINTS=1 ${definitions})
  if(prelude)
    target_compile_options(${library} PRIVATE "SHELL:-include ${prelude}")
  endif()
  if(optimize)
    target_compile_options(${library} PRIVATE -O1)
  endif()
  _vtor_add_compile_check(${library})
endfunction()

# Adds to vtor_compile_checks (tests/CMakeLists.txt) what a build must compile
# although it runs only the "two_compilers" tests among the generated ones:
# every generated file in every configuration the tests compile, the
# compile-only tests and the generations of the compile-failure tests, and
# the programs of the "two_compilers" tests.
function(_vtor_add_compile_check target)
  add_dependencies(vtor_compile_checks ${target})
endfunction()

# One CTest test that builds (and, for a host compiler, runs) a generated test
# with another compiler, at test time. The commands go into a CMake script
# (written at generation time, so it sees the include directories and
# definitions the caller adds to the main target after this call), so that
# every argument reaches the compiler exactly as written.
function(_vtor_add_other_compiler_test test_name cc gen_dir sources compiled prelude test_args
         compile_only labels timeout)
  _vtor_other_compiler(${cc})
  if(NOT tool)
    return()
  endif()
  set(cc ${variant})
  if(cc STREQUAL "cortex_m4")
    # No host library to link or run against.
    set(compile_only TRUE)
  endif()
  if(prelude)
    list(APPEND flags -include ${prelude})
  endif()

  _vtor_test_files(files "${sources}" "${compiled}")
  if(NOT compile_only)
    list(APPEND files ${VTOR_RUNTIME_TEST_DIR}/flashsim/flashsim.c ${VTOR_RUNTIME_TEST_DIR}/flashsim/flashsim_sweep.c
         ${VTOR_RUNTIME_TEST_DIR}/testkit/testkit.c)
  endif()

  set(work ${gen_dir}/${cc})
  set(includes "$<TARGET_PROPERTY:${test_name},INCLUDE_DIRECTORIES>")
  set(defs "$<TARGET_PROPERTY:${test_name},COMPILE_DEFINITIONS>")
  set(script "file(REMOVE_RECURSE [==[${work}]==])\nfile(MAKE_DIRECTORY [==[${work}]==])\n")
  string(APPEND script "execute_process(COMMAND [==[${tool}]==]")
  _vtor_script_args(script "" flags)
  string(APPEND script " [==[-I${VTOR_RUNTIME_TEST_DIR}/flashsim]==] [==[-I${VTOR_RUNTIME_TEST_DIR}/testkit]==]")
  string(APPEND script " [==[-I$<JOIN:${includes},]==] [==[-I>]==]")
  string(APPEND script " [==[-D$<JOIN:${defs},]==] [==[-D>]==]")
  if(compile_only)
    string(APPEND script " -c")
  endif()
  _vtor_script_args(script "" files)
  if(NOT compile_only)
    set(link_options ${VANTOREL_LINK_OPTIONS})
    _vtor_script_args(script "" link_options)
    string(APPEND script " -Wl,--gc-sections -lpthread -o test")
  endif()
  string(APPEND script " WORKING_DIRECTORY [==[${work}]==] RESULT_VARIABLE built)\n"
         "if(NOT built EQUAL 0)\n  message(FATAL_ERROR \"${cc} build failed\")\nendif()\n")
  if(NOT compile_only)
    string(APPEND script "execute_process(COMMAND [==[${work}/test]==]")
    _vtor_script_args(script "" test_args)
    string(APPEND script " WORKING_DIRECTORY [==[${gen_dir}]==] RESULT_VARIABLE ran)\n"
           "if(NOT ran EQUAL 0)\n  message(FATAL_ERROR \"${cc} run failed: \${ran}\")\nendif()\n")
  endif()
  file(GENERATE OUTPUT ${gen_dir}/${cc}.cmake CONTENT "${script}")
  add_test(NAME ${test_name}-${cc} COMMAND ${CMAKE_COMMAND} -P ${gen_dir}/${cc}.cmake)
  set_tests_properties(${test_name}-${cc} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endfunction()

# The compiler an ALSO_WITH name stands for ("host": the build's C compiler),
# with the flags that go with it, into tool and flags of the caller, and the
# name of the variant it builds into variant ("clang" is gcc where the build
# compiles with clang).
macro(_vtor_other_compiler cc)
  set(flags -std=c11 -Wall -Wextra -Werror -ffunction-sections -fdata-sections)
  set(variant ${cc})
  if("${cc}" STREQUAL "host")
    set(tool ${CMAKE_C_COMPILER})
  elseif("${cc}" STREQUAL "clang" AND CMAKE_C_COMPILER_ID STREQUAL "Clang")
    find_program(VTOR_GCC gcc)
    set(tool ${VTOR_GCC})
    set(variant gcc)
    list(APPEND flags -O2)
  elseif("${cc}" STREQUAL "clang")
    find_program(VTOR_CLANG clang)
    set(tool ${VTOR_CLANG})
    list(APPEND flags -O2)
  elseif("${cc}" STREQUAL "tsan")
    find_program(VTOR_CLANG clang)
    set(tool ${VTOR_CLANG})
    list(APPEND flags -O1 -g -fsanitize=thread)
  elseif("${cc}" STREQUAL "cortex_m4")
    find_program(VTOR_ARM_GCC arm-none-eabi-gcc)
    set(tool ${VTOR_ARM_GCC})
    list(APPEND flags -mcpu=cortex-m4 -mthumb -Os)
  else()
    set(tool)
  endif()
endmacro()

# One CTest test that compiles sources which must not compile: it passes only
# when the compiler refuses them with a diagnostic matching expect.
function(_vtor_add_compile_fails_test test_name cc gen_dir sources compiled prelude includes defs expect labels
         timeout)
  _vtor_other_compiler(${cc})
  if(NOT tool)
    return()
  endif()
  set(cc ${variant})
  if(prelude)
    list(APPEND flags -include ${prelude})
  endif()
  list(APPEND includes ${VTOR_RUNTIME_TEST_DIR}/flashsim ${VTOR_RUNTIME_TEST_DIR}/testkit)
  set(work ${gen_dir}/fails-${cc})
  set(script "file(REMOVE_RECURSE [==[${work}]==])\nfile(MAKE_DIRECTORY [==[${work}]==])\n")
  string(APPEND script "execute_process(COMMAND [==[${tool}]==]")
  _vtor_script_args(script "" flags)
  _vtor_script_args(script "-I" includes)
  _vtor_script_args(script "-D" defs)
  string(APPEND script " -c")
  _vtor_test_files(files "${sources}" "${compiled}")
  _vtor_script_args(script "" files)
  string(APPEND script " WORKING_DIRECTORY [==[${work}]==] RESULT_VARIABLE built OUTPUT_VARIABLE out"
         " ERROR_VARIABLE out)\n")
  _vtor_script_expect_failure(script built "${expect}" "${cc}: the sources compiled; they must not"
    "${cc}: refused, but without the diagnostic \${expect}")
  set(name ${test_name})
  if(NOT cc STREQUAL "host")
    set(name ${test_name}-${cc})
  endif()
  file(GENERATE OUTPUT ${gen_dir}/fails-${cc}.cmake CONTENT "${script}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -P ${gen_dir}/fails-${cc}.cmake)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endfunction()

# One more run of an already built generated test, with other arguments; see
# the header of this file.
function(vtor_add_generated_run name)
  cmake_parse_arguments(ARG "" "PROGRAM;FAILS_WITH;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT ARG_PROGRAM OR NOT TARGET ${ARG_PROGRAM})
    message(FATAL_ERROR "vtor_add_generated_run(${name}): PROGRAM must name a generated test")
  endif()
  _vtor_check_arguments(vtor_add_generated_run ${name})
  _vtor_test_labels(labels ${ARG_LABELS})
  if("two_compilers" IN_LIST labels)
    _vtor_add_compile_check(${ARG_PROGRAM})
  endif()
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_PROGRAM}.gen)
  if(NOT ARG_FAILS_WITH)
    add_test(NAME ${name} COMMAND ${ARG_PROGRAM} ${ARG_ARGS} WORKING_DIRECTORY ${gen_dir})
  else()
    set(script "execute_process(COMMAND [==[$<TARGET_FILE:${ARG_PROGRAM}>]==]")
    _vtor_script_args(script "" ARG_ARGS)
    string(APPEND script " WORKING_DIRECTORY [==[${gen_dir}]==] RESULT_VARIABLE ran OUTPUT_VARIABLE out"
           " ERROR_VARIABLE out)\n")
    _vtor_script_expect_failure(script ran "${ARG_FAILS_WITH}" "the run succeeded; it must fail"
      "the run failed (\${ran}) without printing \${expect}")
    file(GENERATE OUTPUT ${gen_dir}/run-${name}.cmake CONTENT "${script}")
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -P ${gen_dir}/run-${name}.cmake)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
