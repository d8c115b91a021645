# Extra libraries of the rate limiter's tests: nlohmann to read the log lines back, the fake coordinator for
# the pressure reports through the WAF's real report queue.
set(KAVREN_TEST_DEPS nlohmann_json::nlohmann_json kavren_fake_coordinator)
