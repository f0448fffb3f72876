# Runs ovmchaos with command lines it must refuse and expects each to end as a usage error
# (exit code 2, with the usage text) before anything is played.
# cmake -DOVMCHAOS=<path> -P ovmchaos_usage.cmake
set(refused
  "--seed|abc"
  "--seed|12x"
  "--seed|-3"
  "--seed|"
  "--seeds|4,x,5"
  "--seeds|4,,5"
  "--seeds|4,"
  "--seconds|abc|--seed|1"
  "--seconds|3s|--seed|1"
  "--scenarios|0"
  "--scenarios|-2"
  "--scenarios|many"
  "--scenarios|2|--first-seed|x"
  "--seed|1|--events|x"
  "--seed|1|--scenarios|2"
  "--seed|1|--seeds|4,5")
# Each entry is one command line, its arguments separated by "|".
foreach(entry IN LISTS refused)
  string(REPLACE "|" ";" line "${entry}")
  string(REPLACE "|" " " shown "${entry}")
  execute_process(COMMAND ${OVMCHAOS} ${line} --plan RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 2 OR NOT out MATCHES "usage: ovmchaos")
    message(FATAL_ERROR "ovmchaos ${shown}: exit code ${code}, not a usage error\n${out}${err}")
  endif()
endforeach()
# A good command line still plays (here: prints its plan).
execute_process(COMMAND ${OVMCHAOS} --seeds 4,5 --seconds 2.5 --plan RESULT_VARIABLE code OUTPUT_VARIABLE out)
if(NOT code EQUAL 0 OR NOT out MATCHES "seed 5 covers")
  message(FATAL_ERROR "ovmchaos --seeds 4,5 --seconds 2.5 --plan: exit code ${code}\n${out}")
endif()
# The plan names its devices and actors, and with --coverage checks what the plans cover.
if(NOT out MATCHES "\n  devices: [a-z ]+; actors:")
  message(FATAL_ERROR "ovmchaos --plan names no devices and actors\n${out}")
endif()
execute_process(COMMAND ${OVMCHAOS} --seeds 4 --seconds 2.5 --plan --coverage RESULT_VARIABLE code OUTPUT_VARIABLE out)
if(NOT code EQUAL 1 OR NOT out MATCHES "not covered by these seeds")
  message(FATAL_ERROR "ovmchaos --seeds 4 --plan --coverage: exit code ${code}, coverage not checked\n${out}")
endif()
