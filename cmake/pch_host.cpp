// Compiled only to make its target's precompiled header (cmake/BriselPch.cmake).
