/*
 * Defines the constant IID_IA, built from its GUID text.
 */
#pragma once
inline constexpr IID IID_IA = platform::MakeGuid("11111111-2222-3333-4444-555555555555");
