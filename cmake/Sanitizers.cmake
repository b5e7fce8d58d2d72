# Sanitizer build switch: applies to every target of the tree.
if(QUENTARIS_SANITIZE)
  string(REPLACE ";" "," _quentaris_san "${QUENTARIS_SANITIZE}")
  add_compile_options(-fsanitize=${_quentaris_san} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${_quentaris_san})
endif()
