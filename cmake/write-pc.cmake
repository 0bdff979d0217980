# SPDX-License-Identifier: MIT
# Writes zolt.pc at install time, when CMAKE_INSTALL_PREFIX is the prefix
# actually installed to. Set by the caller: zolt_pc_in, zolt_pc_out,
# zolt_pc_relocatable, zolt_libdir, zolt_includedir, PROJECT_DESCRIPTION,
# PROJECT_VERSION.
if(zolt_pc_relocatable)
  file(RELATIVE_PATH zolt_up "/p/${zolt_libdir}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" zolt_up "${zolt_up}")
  set(ZOLT_PC_PREFIX "\${pcfiledir}/${zolt_up}")
else()
  set(ZOLT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(dir libdir includedir)
  if(IS_ABSOLUTE "${zolt_${dir}}")
    set(ZOLT_PC_${dir} "${zolt_${dir}}")
  else()
    set(ZOLT_PC_${dir} "\${prefix}/${zolt_${dir}}")
  endif()
endforeach()
configure_file("${zolt_pc_in}" "${zolt_pc_out}" @ONLY)
