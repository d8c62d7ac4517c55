-- The phone redeems a ticket knowing only its id (from the QR code), so it calls this function
-- instead of acting as the ticket's owner. It runs with the owner's rights.
--
-- Errors, each with its own SQLSTATE so the API answers with its status:
--   22023  the label is not 1 to 64 printable characters (400)
--   PT404  no such ticket
--   PT410  the ticket has expired
--   PT409  the ticket was already redeemed
create function public.redeem_pairing_ticket(ticket_id text, device_label text)
  returns jsonb
  language plpgsql volatile security definer
  set search_path = ''
  as $$
declare
  label text := pg_catalog.btrim(redeem_pairing_ticket.device_label);
  wanted uuid;
  redeemed public.pairing_tickets%rowtype;
  current_status text;
  current_expiry timestamptz;
begin
  -- Printable: no C0 or C1 control characters, no line or paragraph separators, and no
  -- bidirectional formatting characters that would make the panel show the name reordered.
  if label is null
     or pg_catalog.char_length(label) not between 1 and 64
     or label ~ '[\u0001-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]' then
    raise exception using
      errcode = '22023',
      message = 'device_label must be 1 to 64 printable characters';
  end if;

  -- An id that is not a UUID names no ticket.
  if ticket_id is null
     or ticket_id !~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    raise exception using errcode = 'PT404', message = 'pairing ticket not found';
  end if;
  wanted := ticket_id::uuid;

  -- The condition is checked again on the row's latest version after any concurrent redemption
  -- of the same ticket commits, so of two racing phones exactly one gets the row.
  update public.pairing_tickets as t
     set status = 'redeemed', device_label = label, redeemed_at = now()
   where t.id = wanted and t.status = 'pending' and t.expires_at > now()
  returning t.* into redeemed;

  if found then
    return pg_catalog.jsonb_build_object(
      'id', redeemed.id,
      'status', redeemed.status,
      'device_label', redeemed.device_label,
      'redeemed_at', redeemed.redeemed_at);
  end if;

  select t.status, t.expires_at into current_status, current_expiry
    from public.pairing_tickets as t
   where t.id = wanted;
  if not found then
    raise exception using errcode = 'PT404', message = 'pairing ticket not found';
  elsif current_expiry <= now() then
    raise exception using errcode = 'PT410', message = 'pairing ticket expired';
  else
    raise exception using errcode = 'PT409', message = 'pairing ticket already redeemed';
  end if;
end
$$;

revoke all on function public.redeem_pairing_ticket(text, text) from public;
grant execute on function public.redeem_pairing_ticket(text, text) to anon, authenticated;
