# Sanitizer build switch: applies to every target of the tree.
if(QUENTARIS_SANITIZE)
  string(REPLACE ";" "," _quentaris_san "${QUENTARIS_SANITIZE}")
  add_compile_options(-fsanitize=${_quentaris_san} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${_quentaris_san})
endif()

# Fuzz build (clang): coverage for libFuzzer and both sanitizers in every target; only the harnesses link
# libFuzzer itself (fuzz/CMakeLists.txt).
if(QUENTARIS_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=address,undefined)
endif()
