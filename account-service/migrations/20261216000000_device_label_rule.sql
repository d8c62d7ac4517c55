-- What a device label must be for the panel to show a name a person can read: after trimming
-- spaces, 1 to 64 characters; no control characters, line or paragraph separators, or
-- bidirectional formatting characters and marks (they reorder or hide what is shown); and at
-- least one character that is neither white space nor default-ignorable, so that a name made of
-- invisible characters cannot become an empty "📱  已接入". The page and the local account
-- service apply the same rule.
--
-- The classes are written out because PostgreSQL's regular expressions know no Unicode
-- properties: the second holds White_Space and Default_Ignorable_Code_Point as Unicode defines
-- them.
create function private.device_label_readable(label pg_catalog.text) returns boolean
  language sql immutable strict parallel safe
  set search_path = pg_catalog, pg_temp
  as $$
    select char_length(label) between 1 and 64
       and label !~ '[\u0001-\u001f\u007f-\u009f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]'
       and label ~ ('[^\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000'
                    || '\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e'
                    || '\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufff8'
                    || '\U0001bca0-\U0001bca3\U0001d173-\U0001d17a\U000e0000-\U000e0fff]')
  $$;
revoke all on function private.device_label_readable(pg_catalog.text) from public;
