export interface LoginForm {
  eventId: string;
  username: string;
  password: string;
}

export type FieldErrors = Partial<Record<keyof LoginForm, string>>;

/** Input filters, applied to each change of a field before it is stored. */
export const filterEventId = (text: string) => text.replace(/[^0-9-]/g, "");
export const filterUsername = (text: string) => text.toLowerCase().replace(/[^a-z0-9-]/g, "");

/** The first failing rule of each field gives that field's message; an empty map means valid. */
export function validateForm({ eventId, username, password }: LoginForm): FieldErrors {
  const errors: FieldErrors = {};
  if (!eventId) errors.eventId = "Event ID is required";
  else if (!/^[0-9-]+$/.test(eventId)) errors.eventId = "Event ID can only contain numbers.";

  if (!username) errors.username = "Username is required";
  else if (username.length < 3) errors.username = "Username must be at least 3 characters";
  else if (/\s/.test(username)) errors.username = "Spaces are not allowed in username";
  else if (!/^[a-z0-9-]+$/.test(username))
    errors.username = "Username can only contain lowercase letters, numbers, and hyphens";

  if (!password) errors.password = "Password is required";
  else if (password.length < 6) errors.password = "Password must be at least 6 characters";
  return errors;
}
