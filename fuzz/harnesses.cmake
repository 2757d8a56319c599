# The harnesses, each with the product files it fuzzes ("name:file:file...").
# Native: those whose files need only the standard library and the shim.
set(KIVO_NATIVE_HARNESSES
    "message_format:logging/message_format.cpp"
    "service_info:registration/kivo_service_info.cpp:common/text_conversion.cpp:registry/text_conversion.cpp"
    "response_excerpt:registration/response_excerpt.cpp:registration/echo_forms.cpp")
