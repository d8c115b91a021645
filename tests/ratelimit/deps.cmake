# Extra libraries of the rate limiter's tests: nlohmann to read the log lines back.
set(KAVREN_TEST_DEPS nlohmann_json::nlohmann_json)
