#pragma once

// The violation kind of the insight group, v1alpha1.
#include "apis/insight/v1alpha1/opaviolation_types.h"
#include "apis/insight/v1alpha1/register.h"
