#pragma once

// All persistent and front-end records with their JSON forms.

#include "voxmerin/records/ai_completion.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/audio_level_profiles.hpp"
#include "voxmerin/records/commands.hpp"
#include "voxmerin/records/data_file.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/records/replacements.hpp"
#include "voxmerin/records/settings_profile.hpp"
#include "voxmerin/records/user_data_protector.hpp"
