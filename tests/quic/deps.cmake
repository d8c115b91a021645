set(KAVREN_TEST_DEPS kavren_hybrid)
