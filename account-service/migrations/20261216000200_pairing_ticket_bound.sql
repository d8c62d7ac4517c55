-- An account holds at most a few live tickets (pending and not expired). A panel shows one code
-- and makes the next shortly before the old one expires, so each signed-in panel holds one or
-- two; ten leaves room for several computers and windows of one account. The next insert is
-- refused rather than retiring the oldest ticket: retiring would silently void a code another
-- panel of the same account is showing, while a refusal is seen by the one who asked too often,
-- and lifts itself as tickets expire.
--
--   PT429  the account already holds live_ticket_limit live tickets (the API answers 429)
alter table private.pairing_settings
  add column live_ticket_limit integer not null default 10 check (live_ticket_limit between 1 and 20);

-- Counting an account's live tickets reads only those, whatever the table holds.
create index pairing_tickets_user_id_expires_at on public.pairing_tickets (user_id, expires_at);
drop index public.pairing_tickets_user_id;

create function private.limit_live_pairing_tickets() returns trigger
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  set jit = off
  as $$
declare
  caller uuid := auth.uid();
  moment timestamptz := clock_timestamp();
  most integer;
  live integer;
begin
  -- A row for another account is refused by the row rules after this trigger; counting that
  -- account's tickets would only tell the caller how many it holds.
  if caller is not null and caller <> new.user_id then
    return new;
  end if;
  select s.live_ticket_limit into most from private.pairing_settings as s;
  -- A value rather than clock_timestamp() in the condition, so that the index bounds the scan.
  -- One insert per account at a time, so that two racing inserts cannot both pass the count.
  -- (Read committed: the count below sees what the previous holder of the lock committed.)
  perform pg_advisory_xact_lock(727401, hashtext(new.user_id::text));
  select count(*) into live
    from (select
            from public.pairing_tickets as t
           where t.user_id = new.user_id
             and t.expires_at > moment
             and t.status = 'pending'
           limit most) as held;
  if live >= most then
    raise exception using
      errcode = 'PT429',
      message = 'too many live pairing tickets for this account',
      detail = format('An account holds at most %s pending, unexpired tickets.', most),
      hint = 'Wait until one expires.';
  end if;
  return new;
end
$$;
revoke all on function private.limit_live_pairing_tickets() from public;

create trigger pairing_tickets_limit_live
  before insert on public.pairing_tickets
  for each row
  execute function private.limit_live_pairing_tickets();
