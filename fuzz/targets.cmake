# The fuzz targets, one line each: name, sources (in fuzz/), the project
# libraries they link, and the functions whose calls they divert to their own
# stand-ins (-Wl,--wrap=NAME: calls of NAME reach __wrap_NAME). The includer
# defines fuzz_target(): fuzz/CMakeLists.txt builds libFuzzer programs from
# it, tests/fuzz/CMakeLists.txt replay programs for the normal test suite.
# docs/fuzzing.md tells how to add one.
fuzz_target(http_parse SOURCES http_parse.cpp LIBS platform_https)
fuzz_target(redirect SOURCES redirect.cpp fuzz_root.cpp LIBS admitd_redirect WRAP https_send)
fuzz_target(bus_payload SOURCES bus_payload.cpp fuzz_root.cpp LIBS admitd_core)
fuzz_target(kernel_event SOURCES kernel_event.cpp LIBS admitd_adapter)
fuzz_target(ate_datagram SOURCES ate_datagram.cpp ate_stubs.cpp fuzz_root.cpp LIBS ate_core
            WRAP set_default_mac set_channel set_WPA_PWD set_MeshPW ateLedTest check_htmlVersionInfo ate_lan_wan_info
                 ate_usb_check check_WPSButton check_WifiButton check_LED check_ResetButton
                 check_NandFlash_mounted systool_reboot systool_restore_reboot sleep)
fuzz_target(sms_answer SOURCES sms_answer.cpp LIBS admitd_sms)
fuzz_target(sms_request SOURCES sms_request.cpp verify_stubs.cpp fuzz_root.cpp LIBS admitd_sms
            WRAP https_post)
fuzz_target(email_request SOURCES email_request.cpp verify_stubs.cpp fuzz_root.cpp
            LIBS admitd_email WRAP send_mail https_post)
