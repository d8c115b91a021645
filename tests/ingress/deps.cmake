set(KAVREN_TEST_DEPS PkgConfig::RE2 kavren_agent kavren_fake_coordinator)
