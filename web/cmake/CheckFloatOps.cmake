# SPDX-License-Identifier: MIT
# cmake -DOBJDUMP=wasm-objdump -DMODULE=in.wasm -DCHECKED=out.wasm -P CheckFloatOps.cmake
# Disassembles MODULE and copies it to CHECKED only if no instruction is a
# fused multiply-add or a relaxed SIMD operation.
execute_process(COMMAND ${OBJDUMP} -d ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d ${MODULE} failed (${status})")
endif()
# An instruction line is " OFFSET: BYTES | MNEMONIC ARGS".
string(REGEX MATCHALL "\\|[ \t]*[a-z0-9_.]+" mnemonics "${listing}")
list(LENGTH mnemonics count)
if(count EQUAL 0)
  message(FATAL_ERROR "no instructions found in the listing of ${MODULE}")
endif()
set(bad "")
foreach(m IN LISTS mnemonics)
  if(m MATCHES "relaxed|madd|nmadd|fma")
    list(APPEND bad "${m}")
  endif()
endforeach()
if(bad)
  list(REMOVE_DUPLICATES bad)
  file(REMOVE ${CHECKED})
  message(FATAL_ERROR "${MODULE} holds fused or relaxed floating-point instructions: ${bad}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${MODULE} ${CHECKED} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot copy ${MODULE} to ${CHECKED}")
endif()
message(STATUS "${count} instructions, none fused or relaxed")
