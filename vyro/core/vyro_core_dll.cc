// The image of vyro_core.dll. Its exports are listed in vyro_core.def; the
// library has no DllMain of its own, so loading it runs only the C runtime's
// start-up.
