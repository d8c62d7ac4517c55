-- Expired tickets are kept for the retention period (a late read still finds them), then deleted.

create function private.delete_expired_pairing_tickets() returns integer
  language sql volatile security definer
  set search_path = ''
  as $$
    with gone as (
      delete from public.pairing_tickets as t
       using private.pairing_settings as s
       where t.expires_at < now() - s.retention
      returning 1
    )
    select count(*)::integer from gone
  $$;
revoke all on function private.delete_expired_pairing_tickets() from public, anon, authenticated;

-- Every insert sweeps, so the table stays small without a scheduler. A project that has one may
-- also call private.delete_expired_pairing_tickets() on a timer.
create function private.sweep_expired_pairing_tickets() returns trigger
  language plpgsql volatile security definer
  set search_path = ''
  as $$
begin
  perform private.delete_expired_pairing_tickets();
  return null;
end
$$;
revoke all on function private.sweep_expired_pairing_tickets() from public, anon, authenticated;

create trigger pairing_tickets_sweep_expired
  after insert on public.pairing_tickets
  for each statement
  execute function private.sweep_expired_pairing_tickets();
