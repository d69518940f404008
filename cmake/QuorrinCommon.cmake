# One interface target that carries the language standard, warnings and Qt
# defines; every target of the project links it.
add_library(quorrin_common_cfg INTERFACE)
target_compile_features(quorrin_common_cfg INTERFACE cxx_std_20)
target_compile_options(quorrin_common_cfg INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(quorrin_common_cfg INTERFACE
  QT_NO_FOREACH
)

if(QUORRIN_SANITIZE STREQUAL "address")
  target_compile_options(quorrin_common_cfg INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quorrin_common_cfg INTERFACE -fsanitize=address,undefined)
elseif(QUORRIN_SANITIZE STREQUAL "thread")
  target_compile_options(quorrin_common_cfg INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quorrin_common_cfg INTERFACE -fsanitize=thread)
elseif(NOT QUORRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORRIN_SANITIZE must be empty, 'address' or 'thread'")
endif()
