# The storage tests query the database themselves and read the JSON log lines.
set(KAVREN_TEST_DEPS PkgConfig::LIBPQ nlohmann_json::nlohmann_json)
