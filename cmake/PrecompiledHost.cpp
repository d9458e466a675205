// The one file of a precompiled header's host library (cmake/Precompiled.cmake):
// the host exists for its precompiled header, which other targets share.
