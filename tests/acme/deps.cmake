set(KAVREN_TEST_DEPS kavren_frontdoor nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto)
