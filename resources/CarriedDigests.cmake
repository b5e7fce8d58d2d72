# Writes the carried images' digests header: the SHA-256 of the bytes each controller is programmed with,
# and their range. Run with -P; the byte files and ranges come from quentaris_imagebytes.
foreach(_var FW32 FW8)
  include(${${_var}_RANGE})
  set(${_var}_FIRST ${IMAGE_FIRST})
  set(${_var}_LAST ${IMAGE_LAST})
  file(SHA256 ${${_var}_BYTES} ${_var}_SHA256)
endforeach()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
# configure_file keeps an unchanged file's time; the build must see the command as done.
file(TOUCH ${OUTPUT})
