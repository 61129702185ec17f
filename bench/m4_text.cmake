# Compiles the fixed runtime files of one generated output for a Cortex-M4
# at -Os and writes the sum of their .text into a header for fit_bench.c.
# Arguments: -DCC=<arm-none-eabi-gcc> -DSIZE=<arm-none-eabi-size> -DOUT_DIR=<generated files> -DHEADER=<file>
set(total 0)
set(parts "")
foreach(f vtor_runtime vtor_block vtor_records)
  execute_process(
    COMMAND ${CC} -mcpu=cortex-m4 -mthumb -mfloat-abi=soft -Os -std=c11 -ffunction-sections -fdata-sections
            -I${OUT_DIR} -c ${OUT_DIR}/${f}.c -o ${OUT_DIR}/${f}.m4.o
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cortex-M4 compile of ${f}.c failed: ${err}")
  endif()
  execute_process(COMMAND ${SIZE} -A ${OUT_DIR}/${f}.m4.o OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SIZE} failed on ${f}.m4.o")
  endif()
  # -ffunction-sections: one .text.<function> section per function.
  set(text 0)
  string(REGEX MATCHALL "\n\\.text[^ \n]*[ ]+[0-9]+" rows "${sections}")
  foreach(row ${rows})
    string(REGEX REPLACE ".*[ ]+([0-9]+)$" "\\1" bytes "${row}")
    math(EXPR text "${text} + ${bytes}")
  endforeach()
  math(EXPR total "${total} + ${text}")
  string(APPEND parts " ${f}.o ${text}")
endforeach()
file(WRITE ${HEADER} "#define FIT_M4_TEXT \"${total} B (${parts} )\"\n")
