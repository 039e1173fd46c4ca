# QTR_SANITIZE=address,undefined or thread: applied to every target of the build.
if(QTR_SANITIZE)
  set(_san_flags -fsanitize=${QTR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${QTR_SANITIZE})
  if(QTR_SANITIZE MATCHES "thread")
    add_compile_definitions(QTR_TSAN=1)
  endif()
endif()
# Environment given to every test of a sanitizer build.
set(QTR_TEST_ENV
  "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
