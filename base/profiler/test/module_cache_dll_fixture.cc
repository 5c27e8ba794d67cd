// A small DLL that the module cache tests load: it carries a CodeView debug
// record and exports two functions whose addresses lie inside it.

extern "C" __declspec(dllexport) int ModuleCacheFixtureFirst(int value) {
  return value * 3 + 1;
}

extern "C" __declspec(dllexport) int ModuleCacheFixtureSecond(int value) {
  return value * 5 - 2;
}
