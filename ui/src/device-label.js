// Whether a phone's name is one a person can read: the database's rule
// (private.device_label_readable). The local account service refuses other names with it, and the
// panel does not show one that slipped through anyway.
// After trimming spaces: 1 to 64 characters; no control characters, line or paragraph
// separators, or bidirectional formatting characters and marks; at least one character that is
// neither white space nor default-ignorable.

const FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;
const VISIBLE = /[^\p{White_Space}\p{Default_Ignorable_Code_Point}]/u;
const MAX_CHARACTERS = 64;

// The label as it would be shown, or null when it is not a readable name.
export function readableDeviceLabel(raw) {
  if (typeof raw !== 'string') return null;
  const label = raw.replace(/^ +| +$/g, '');
  const length = [...label].length;
  if (length < 1 || length > MAX_CHARACTERS) return null;
  if (FORBIDDEN.test(label) || !VISIBLE.test(label)) return null;
  return label;
}
