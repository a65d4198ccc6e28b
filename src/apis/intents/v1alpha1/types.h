#pragma once

// The intent kinds of the intents group, v1alpha1.
#include "apis/intents/v1alpha1/condition_types.h"
#include "apis/intents/v1alpha1/detachconfig_types.h"
#include "apis/intents/v1alpha1/namespacequotapolicy_types.h"
#include "apis/intents/v1alpha1/opapolicy_types.h"
#include "apis/intents/v1alpha1/policydefinition_types.h"
#include "apis/intents/v1alpha1/register.h"
