-- Pairing tickets: the signed-in panel creates one, shows its id in a QR code and watches it until
-- a phone redeems it. The id is the only secret the phone gets.

-- Objects the API never exposes.
create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to anon, authenticated;

-- Tunable with an UPDATE: how long a ticket lives, and how long an expired one is kept so that a
-- late read still finds it.
create table private.pairing_settings (
  singleton boolean primary key default true check (singleton),
  ticket_life interval not null default interval '60 seconds' check (ticket_life > interval '0'),
  retention interval not null default interval '1 hour' check (retention >= interval '0')
);
insert into private.pairing_settings default values;
revoke all on private.pairing_settings from public, anon, authenticated;

-- Runs as part of a caller's insert (the column default), so it reads the settings with the
-- owner's rights.
create function private.pairing_ticket_life() returns interval
  language sql stable security definer
  set search_path = ''
  as $$ select ticket_life from private.pairing_settings $$;
revoke all on function private.pairing_ticket_life() from public;
grant execute on function private.pairing_ticket_life() to anon, authenticated;

create table public.pairing_tickets (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  expires_at timestamptz not null default now() + private.pairing_ticket_life(),
  status text not null default 'pending' check (status in ('pending', 'redeemed')),
  device_label text,
  redeemed_at timestamptz,
  constraint pairing_tickets_redemption check (
    (status = 'pending' and device_label is null and redeemed_at is null)
    or (status = 'redeemed' and device_label is not null and redeemed_at is not null)
  )
);
create index pairing_tickets_user_id on public.pairing_tickets (user_id);
create index pairing_tickets_expires_at on public.pairing_tickets (expires_at);

alter table public.pairing_tickets enable row level security;

create policy pairing_tickets_read_own on public.pairing_tickets
  for select to authenticated
  using (user_id = (select auth.uid()));

create policy pairing_tickets_create_own on public.pairing_tickets
  for insert to authenticated
  with check (user_id = (select auth.uid()));

-- No update or delete policy: a ticket changes only through redeem_pairing_ticket and goes away
-- only through the clean-up.

revoke all on public.pairing_tickets from public, anon, authenticated;
-- Both API roles hold the same privileges, so what the anonymous role may do is decided by the row
-- rules above, which grant it nothing: its reads come back empty and its inserts are refused.
-- An insert may name no column but user_id, so a new ticket is an empty row the defaults fill.
grant select, insert (user_id) on public.pairing_tickets to anon, authenticated;
