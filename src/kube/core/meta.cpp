/*
 * Ties the metadata structs to their JSON form through one table per struct, pairing each JSON key
 * with a member pointer. The tables are independent of each other in the text, but ObjectMeta
 * holds a list of OwnerReference and LabelSelector a list of LabelSelectorRequirement, so a
 * changed key in an element's table also changes the JSON of its container.
 */
#include "kube/core/meta.h"

#include "kube/core/json_fields.h"

namespace kube {

using namespace json_fields;

// The key is given apart from the member because the two can differ: namespace_, continue_ and
// operator_ carry an underscore as their plain names are C++ keywords. A member added to a struct
// needs a Field here as well; the defaulted operator== compares it either way. Fields without
// OmitEmpty, such as the owner's name and uid or a requirement's key, do not have the
// leave-out-when-empty rule.
KUBE_JSON_RECORD(TypeMeta, Fields("object", Field("apiVersion", &TypeMeta::apiVersion, OmitEmpty),
                                  Field("kind", &TypeMeta::kind, OmitEmpty)))

KUBE_JSON_RECORD(OwnerReference,
                 Fields("ownerReference", Field("apiVersion", &OwnerReference::apiVersion),
                        Field("kind", &OwnerReference::kind), Field("name", &OwnerReference::name),
                        Field("uid", &OwnerReference::uid), Field("controller", &OwnerReference::controller, OmitEmpty),
                        Field("blockOwnerDeletion", &OwnerReference::blockOwnerDeletion, OmitEmpty)))

KUBE_JSON_RECORD(ObjectMeta,
                 Fields("metadata", Field("name", &ObjectMeta::name, OmitEmpty),
                        Field("generateName", &ObjectMeta::generateName, OmitEmpty),
                        Field("namespace", &ObjectMeta::namespace_, OmitEmpty),
                        Field("uid", &ObjectMeta::uid, OmitEmpty),
                        Field("resourceVersion", &ObjectMeta::resourceVersion, OmitEmpty),
                        Field("generation", &ObjectMeta::generation, OmitEmpty),
                        Field("creationTimestamp", &ObjectMeta::creationTimestamp),
                        Field("deletionTimestamp", &ObjectMeta::deletionTimestamp, OmitEmpty),
                        Field("deletionGracePeriodSeconds", &ObjectMeta::deletionGracePeriodSeconds, OmitEmpty),
                        Field("labels", &ObjectMeta::labels, OmitEmpty),
                        Field("annotations", &ObjectMeta::annotations, OmitEmpty),
                        Field("ownerReferences", &ObjectMeta::ownerReferences, OmitEmpty),
                        Field("finalizers", &ObjectMeta::finalizers, OmitEmpty)))

KUBE_JSON_RECORD(ListMeta, Fields("metadata", Field("resourceVersion", &ListMeta::resourceVersion, OmitEmpty),
                                  Field("continue", &ListMeta::continue_, OmitEmpty),
                                  Field("remainingItemCount", &ListMeta::remainingItemCount, OmitEmpty)))

KUBE_JSON_RECORD(LabelSelectorRequirement,
                 Fields("label selector requirement", Field("key", &LabelSelectorRequirement::key),
                        Field("operator", &LabelSelectorRequirement::operator_),
                        Field("values", &LabelSelectorRequirement::values, OmitEmpty)))

KUBE_JSON_RECORD(LabelSelector, Fields("label selector", Field("matchLabels", &LabelSelector::matchLabels, OmitEmpty),
                                       Field("matchExpressions", &LabelSelector::matchExpressions, OmitEmpty)))

}  // namespace kube
