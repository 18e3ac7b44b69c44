# The gateway's sources and libraries, added to korvane_cli: the MQTT client
# (libmosquitto), the TOML reader (toml++), OpenSSL's certificate store, which
# checks a CA file before the gateway relies on it, and the Modbus TCP replies
# (libmodbus).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KORVANE_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(KORVANE_MODBUS REQUIRED IMPORTED_TARGET libmodbus)
find_package(tomlplusplus 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
target_sources(korvane_cli PRIVATE serve.cpp serve_config.cpp serve_broker.cpp serve_poller.cpp serve_discovery.cpp
  serve_modbus.cpp serve_modbus_map.cpp)
target_link_libraries(korvane_cli PRIVATE PkgConfig::KORVANE_MOSQUITTO PkgConfig::KORVANE_MODBUS tomlplusplus::tomlplusplus
  OpenSSL::Crypto Threads::Threads)
target_compile_definitions(korvane_cli PUBLIC KORVANE_HAVE_SERVE=1)
