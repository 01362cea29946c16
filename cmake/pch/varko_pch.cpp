// Only the anchor of the precompiled headers; nothing to compile.
