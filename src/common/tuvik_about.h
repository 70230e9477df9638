#pragma once

// The maker's web site, shown in the About texts and opened from the main
// and About windows.
inline constexpr const char* kMakerWebSite = "https://zerafin.example.org";
