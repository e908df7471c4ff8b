# Warnings for our own targets (not for imported ones).
function(quanzop_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow=local>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
endfunction()
