-- redeem_pairing_ticket again, changed in three ways:
-- * Its search path is pinned with pg_temp last. With an empty path PostgreSQL still looks up
--   type and table names in the caller's temporary schema first, so a caller could have had the
--   owner's rights run a domain check of their own.
-- * Expiry is judged at the moment of redemption (clock_timestamp()), not at the start of the
--   caller's transaction, and redeemed_at is that moment.
-- * Labels follow private.device_label_readable.
--
-- Errors, each with its own SQLSTATE so the API answers with its status:
--   22023  the label is not a readable name of 1 to 64 characters (400)
--   PT404  no such ticket
--   PT410  the ticket has expired
--   PT409  the ticket was already redeemed
create or replace function public.redeem_pairing_ticket(ticket_id pg_catalog.text, device_label pg_catalog.text)
  returns pg_catalog.jsonb
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
declare
  label pg_catalog.text := pg_catalog.btrim(redeem_pairing_ticket.device_label);
  wanted pg_catalog.uuid;
  moment pg_catalog.timestamptz;
  redeemed public.pairing_tickets%rowtype;
  current_status pg_catalog.text;
  current_expiry pg_catalog.timestamptz;
begin
  if label is null or not private.device_label_readable(label) then
    raise exception using
      errcode = '22023',
      message = 'device_label must be a readable name of 1 to 64 characters';
  end if;

  -- An id that is not a UUID names no ticket.
  if ticket_id is null
     or ticket_id !~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    raise exception using errcode = 'PT404', message = 'pairing ticket not found';
  end if;
  wanted := ticket_id::pg_catalog.uuid;
  moment := pg_catalog.clock_timestamp();

  -- The condition is checked again on the row's latest version after any concurrent redemption
  -- of the same ticket commits, so of two racing phones exactly one gets the row.
  update public.pairing_tickets as t
     set status = 'redeemed', device_label = label, redeemed_at = moment
   where t.id = wanted and t.status = 'pending' and t.expires_at > moment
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
  elsif current_expiry <= moment then
    raise exception using errcode = 'PT410', message = 'pairing ticket expired';
  else
    raise exception using errcode = 'PT409', message = 'pairing ticket already redeemed';
  end if;
end
$$;

-- The column default calls it with the inserting caller's rights; it reads the settings with the
-- owner's.
alter function private.pairing_ticket_life() set search_path = pg_catalog, pg_temp;
