# vantorel_generate(<target> SCHEMA <file.vtor> [OUTPUT_DIR <dir>] [OPTIONS <generator options>...])
#
# Generates the ten C files of a schema at build time and adds the sources,
# and the directory of the headers, to <target>. The generator runs again
# whenever the schema changes; a run that changes nothing leaves the files
# untouched, so nothing recompiles. The lock file is written beside the
# schema: keep it under version control. OPTIONS are the generator's own
# (--block-count is required); --yes and --quiet are added.
#
# The generator is the target `vantorel` where this project is built in the
# same tree (add_subdirectory), or the imported `Vantorel::vantorel` of the
# installed package (find_package(Vantorel)).
function(vantorel_generate target)
  cmake_parse_arguments(ARG "" "SCHEMA;OUTPUT_DIR" "OPTIONS" ${ARGN})
  if(NOT ARG_SCHEMA)
    message(FATAL_ERROR "vantorel_generate: SCHEMA is required")
  endif()
  get_filename_component(schema "${ARG_SCHEMA}" ABSOLUTE)
  if(NOT ARG_OUTPUT_DIR)
    get_filename_component(name "${schema}" NAME_WE)
    set(ARG_OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/${name}.vtor.gen")
  endif()
  if(TARGET vantorel)
    set(generator $<TARGET_FILE:vantorel>)
    set(generator_dep vantorel)
  elseif(TARGET Vantorel::vantorel)
    set(generator $<TARGET_FILE:Vantorel::vantorel>)
    set(generator_dep Vantorel::vantorel)
  else()
    message(FATAL_ERROR "vantorel_generate: no generator; use find_package(Vantorel) or add_subdirectory")
  endif()
  set(out "${ARG_OUTPUT_DIR}")
  set(sources vtor_records.c vtor_block.c vtor_runtime.c vtor_tables.c vtor_indexes.c vtor_queries.c)
  set(headers vtor_config.h vtor_internal_types.h vtor.h vtor_internal.h)
  list(TRANSFORM sources PREPEND "${out}/")
  list(TRANSFORM headers PREPEND "${out}/")
  # The stamp is the rule's output: files the generator leaves untouched keep
  # their old time, and the stamp tells the build that the rule ran.
  set(stamp "${out}/.vantorel.stamp")
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${sources} ${headers}
    COMMAND ${generator} ${schema} ${ARG_OPTIONS} --yes --quiet -o ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${schema} ${generator_dep}
    COMMENT "Generating the database of ${schema}"
    VERBATIM)
  add_custom_target(${target}_vantorel DEPENDS ${stamp})
  add_dependencies(${target} ${target}_vantorel)
  target_sources(${target} PRIVATE ${sources})
  set_source_files_properties(${sources} ${headers} PROPERTIES GENERATED TRUE)
  target_include_directories(${target} PRIVATE ${out})
endfunction()
