set(KAVREN_TEST_DEPS kavren_mesh_fake_process OpenSSL::SSL)
