# Project-wide warning flags; CI turns them into errors.
function(quentaris_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(QUENTARIS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
