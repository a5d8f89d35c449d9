import { useCallback, useState } from "react";
import { errorText } from "@/lib/native";
import type { UploaderLoginReply } from "@/types";
import { loginService, type LoginService } from "../api/LoginService";
import { validateForm, type LoginForm } from "./validation";

export function useLogin(service: LoginService = loginService) {
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tokenData, setTokenData] = useState<UploaderLoginReply | null>(null);

  const generateToken = useCallback(
    async (form: LoginForm): Promise<boolean> => {
      setLoading(true);
      setError(null);
      try {
        const reply = await service.generateToken(form);
        setTokenData(reply);
        setLoading(false);
        return true;
      } catch (failure) {
        setTokenData(null);
        setError(errorText(failure));
        setLoading(false);
        return false;
      }
    },
    [service],
  );

  return { loading, error, tokenData, validateForm, generateToken };
}
