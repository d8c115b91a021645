set(KAVREN_TEST_DEPS PkgConfig::LIBCURL nlohmann_json::nlohmann_json)
